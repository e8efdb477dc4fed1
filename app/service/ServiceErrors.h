// The errors of the sign-in, configuration and Google calls, with their user-facing texts
// (through L(), so they follow the application language).
#pragma once

#include <QString>
#include <variant>

#include "app/bootstrap/HttpExchange.h"
#include "app/bootstrap/Outcome.h"

// The account calls' error, and the carrier of transport failures.
struct AuthError {
  enum class Kind {
    requires2FA,
    serverError,
    network,
    registrationFailed,
    invalidURL,
    invalidCredentials,
    requiresApproval,
    noToken,
    noDeviceKey,
  };
  Kind kind;
  QString sessionId;     // requires2FA
  int status = 0;        // serverError
  TransportError cause;  // network: its description is shown as it stands
  QString text;          // registrationFailed

  static AuthError requires2FA(QString sessionId) {
    return {Kind::requires2FA, std::move(sessionId)};
  }
  static AuthError serverError(int status) { return {Kind::serverError, {}, status}; }
  static AuthError network(TransportError e) { return {Kind::network, {}, 0, std::move(e)}; }
  // A failure the service or the client described in words (domain "AuthService", code -1).
  static AuthError networkText(const QString& text) {
    return network(TransportError{TransportError::kUnknown, text});
  }
  static AuthError registrationFailed(QString text) {
    return {Kind::registrationFailed, {}, 0, {}, std::move(text)};
  }
  static AuthError of(Kind k) { return {k}; }

  QString errorDescription() const;
};

// The configuration fetch's error.
struct ConfigError {
  // malformed: an answer the client could not use (a key that is not 64 hex digits, a transport
  // it does not know); the saved configuration is kept.
  enum class Kind { http, unauthorized, missingKey, invalidURL, malformed };
  Kind kind;
  int status = 0;  // http
  QString field;   // malformed: the JSON key at fault

  static ConfigError http(int status) { return {Kind::http, status, {}}; }
  static ConfigError of(Kind k) { return {k, 0, {}}; }
  static ConfigError malformed(QString field) { return {Kind::malformed, 0, std::move(field)}; }

  QString errorDescription() const;
};

struct GoogleAuthError {
  enum class Kind { tokenExchangeFailed, cancelled, invalidRedirect, noIDToken };
  Kind kind;
  QString text;  // tokenExchangeFailed

  static GoogleAuthError tokenExchangeFailed(QString text) {
    return {Kind::tokenExchangeFailed, std::move(text)};
  }
  static GoogleAuthError of(Kind k) { return {k}; }

  QString errorDescription() const;
};

// The support chat call's error.
struct ChatError {
  enum class Kind { http, invalidURL, unauthorized, rateLimited, unavailable };
  Kind kind;
  int code = 0;  // http

  static ChatError http(int code) { return {Kind::http, code}; }
  static ChatError of(Kind k) { return {k}; }
  bool operator==(const ChatError&) const = default;

  QString errorDescription() const;
};

// What a service call fails with: one of the enumerations, or a transport failure passed up
// unchanged where the calls say so.
class ServiceError {
 public:
  ServiceError(AuthError e) : v_(std::move(e)) {}        // NOLINT
  ServiceError(ConfigError e) : v_(std::move(e)) {}      // NOLINT
  ServiceError(GoogleAuthError e) : v_(std::move(e)) {}  // NOLINT
  ServiceError(TransportError e) : v_(std::move(e)) {}   // NOLINT
  ServiceError(ChatError e) : v_(std::move(e)) {}        // NOLINT

  const AuthError* auth() const { return std::get_if<AuthError>(&v_); }
  const ConfigError* config() const { return std::get_if<ConfigError>(&v_); }
  const GoogleAuthError* google() const { return std::get_if<GoogleAuthError>(&v_); }
  const TransportError* transport() const { return std::get_if<TransportError>(&v_); }
  const ChatError* chat() const { return std::get_if<ChatError>(&v_); }

  bool is(AuthError::Kind k) const { return auth() && auth()->kind == k; }
  bool is(ConfigError::Kind k) const { return config() && config()->kind == k; }
  bool is(GoogleAuthError::Kind k) const { return google() && google()->kind == k; }
  bool is(ChatError::Kind k) const { return chat() && chat()->kind == k; }

  // The text a window shows.
  QString description() const;
  // The failure as its source worded it (a transport failure's platform text), for matching
  // and for the log; the same as description() for the enumerations.
  QString rawText() const;
  // Whether the service no longer accepts the sign-in: the unauthorized case (whatever the
  // language of its text) or a failure text that says so.
  bool isFatalAuth() const;

 private:
  std::variant<AuthError, ConfigError, GoogleAuthError, TransportError, ChatError> v_;
};

template <class T>
using ServiceResult = Outcome<T, ServiceError>;

// Whether a failure text means the service no longer accepts the sign-in.
bool isFatalAuthFailure(const QString& text);

// What the user reads when a request to the service got no usable answer: what failed, in the
// application's language, and what to do about it. Every window shows this one text for a
// transport failure; the platform's own words (English, terse) go to the app log only, where
// the transport writes them as the failure happens.
enum class RetryHint {
  tryAgain,  // the window's action tries again
  refresh,   // the window has a Refresh button
};
QString serviceFailureText(const TransportError& e, RetryHint hint = RetryHint::tryAgain);
