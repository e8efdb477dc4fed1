// The configuration fetch before a connect, done by AuthService for the tunnel manager.
#pragma once

#include "app/service/AuthService.h"
#include "app/tunnel/TunnelManager.h"

// Runs AuthService::fetchConfig and hands its answer to the manager on the main thread.
TunnelConfigFetcher serviceConfigFetcher();
// The manager's view of a fetch's outcome.
TunnelFetchResult tunnelFetchResult(const ServiceResult<AuthService::VPNConfig>& result);
