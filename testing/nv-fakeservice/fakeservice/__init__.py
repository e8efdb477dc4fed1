"""The service's HTTPS API as the tunnel client and the application use it, for tests."""
