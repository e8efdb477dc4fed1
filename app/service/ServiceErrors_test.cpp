/*
 * Checks the wording of service failures in English and Russian, and which failure texts count as
 * a rejected sign-in. The first test walks a table of errors and compares description() under each
 * language; the second passes plain strings to isFatalAuthFailure(). Both choose the language
 * through the shared appLanguage preference, which the fixture removes after each test.
 */
#include "app/service/ServiceErrors.h"

#include <gtest/gtest.h>

#include "app/core/Preferences.h"
#include "app/testing/QtPrinters.h"

namespace {

class ServiceErrorsTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a language left at "ru" does not reach tests that run later
  // in the same process.
  void TearDown() override { Preferences::standard().remove("appLanguage"); }
};

// Every case, in both languages: a missing or misspelt table entry shows English in Russian.
TEST_F(ServiceErrorsTest, EveryCaseInEnglishAndRussian) {
  using AK = AuthError::Kind;
  using CK = ConfigError::Kind;
  using GK = GoogleAuthError::Kind;
  // The rows hold AuthError, ConfigError, GoogleAuthError and bare TransportError values, which
  // convert through ServiceError's implicit constructors. Each row therefore goes through the same
  // dispatch on the variant as an error from a real call.
  struct Case {
    ServiceError error;
    const char* en;
    // The same as en where the words come from outside the translation table: "account is locked"
    // and "HTTP 409" must come through unchanged.
    const char* ru;
  } cases[] = {
      {AuthError::requires2FA("s1"), "Two-factor authentication required",
       "Требуется двухфакторная аутентификация"},
      {AuthError::serverError(500), "Server error (HTTP 500)", "Ошибка сервера (HTTP 500)"},
      {AuthError::serverError(0), "Server error (HTTP 0)", "Ошибка сервера (HTTP 0)"},
      // A transport failure names what failed in the user's language, never the platform's
      // English; words of the service or of the client's sign-in (no code) stand as given.
      {AuthError::network(TransportError{TransportError::kTimedOut, "The request timed out."}),
       "The Norvane service does not answer (no reply in time). Check the connection and try "
       "again.",
       "Сервис Norvane не отвечает (нет ответа за отведённое время). Проверьте подключение и "
       "попробуйте снова."},
      {TransportError{TransportError::kCannotFindHost, "Host not found"},
       "The Norvane service's address was not found (name lookup failed). Check the connection "
       "and try again.",
       "Адрес сервиса Norvane не найден (не удалось найти имя). Проверьте подключение и "
       "попробуйте снова."},
      {TransportError{TransportError::kCancelled, "The server's certificate was not accepted.",
                      true},
       "The Norvane service's certificate was not accepted. Check the connection and try again.",
       "Сертификат сервиса Norvane не принят. Проверьте подключение и попробуйте снова."},
      {AuthError::networkText("account is locked"), "account is locked", "account is locked"},
      {AuthError::registrationFailed("HTTP 409"), "HTTP 409", "HTTP 409"},
      {AuthError::of(AK::invalidURL), "Invalid server address", "Неверный адрес сервера"},
      {AuthError::of(AK::invalidCredentials), "Invalid email or password",
       "Неверный адрес почты или пароль"},
      {AuthError::of(AK::requiresApproval), "Account pending admin approval",
       "Учётная запись ожидает одобрения администратора"},
      {AuthError::of(AK::noToken), "Server did not return an access token",
       "Сервер не вернул токен доступа"},
      {AuthError::of(AK::noDeviceKey), "Could not prepare this device's key — try again",
       "Не удалось подготовить ключ этого устройства — попробуйте ещё раз"},
      {ConfigError::http(403), "VPN config request failed (HTTP 403)",
       "Не удалось получить настройки VPN (HTTP 403)"},
      {ConfigError::of(CK::unauthorized), "Authentication rejected — sign in again",
       "Вход отклонён — войдите снова"},
      {ConfigError::of(CK::missingKey),
       "Server did not return encryption key — check nv-server /config",
       "Сервер не вернул ключ шифрования — проверьте /config на nv-server"},
      {ConfigError::of(CK::invalidURL), "Invalid server address", "Неверный адрес сервера"},
      {GoogleAuthError::tokenExchangeFailed("invalid_grant"),
       "Google sign-in failed: invalid_grant", "Не удалось войти через Google: invalid_grant"},
      {GoogleAuthError::of(GK::cancelled), "Sign-in cancelled", "Вход отменён"},
      {GoogleAuthError::of(GK::invalidRedirect), "Google sign-in did not return a valid response",
       "Вход через Google не вернул корректный ответ"},
      {GoogleAuthError::of(GK::noIDToken), "Google did not return an ID token",
       "Google не вернул ID-токен"},
  };
  for (const auto& c : cases) {
    // The language is switched between two calls on the same error object. This also shows that an
    // error stores no finished text: one created under English must still read in Russian
    // afterwards.
    Preferences::standard().setValue("appLanguage", "en");
    EXPECT_EQ(c.error.description(), QString::fromUtf8(c.en));
    Preferences::standard().setValue("appLanguage", "ru");
    // Prints the English text on a mismatch, which tells the reader which row failed.
    EXPECT_EQ(c.error.description(), QString::fromUtf8(c.ru)) << c.en;
  }
}

// "TOKEN EXPIRED" checks that case is ignored, and the tunnel line that a phrase is found in the
// middle of a longer text. "invalid or expired token" does not contain "token expired", so the two
// need separate phrases. "device revoked" and the empty string contain none of the phrases and
// must give false.
TEST_F(ServiceErrorsTest, FatalAuthFailureText) {
  struct Case {
    const char* text;
    bool fatal;
  } cases[] = {
      {"TOKEN EXPIRED", true},
      {"2026/01/01 12:00:00 tunnel: AUTH_ERR bad signature", true},
      {"server said: Authentication rejected for this device", true},
      {"invalid or expired token", true},
      {"token expired or invalid", true},
      {"device revoked", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFatalAuthFailure(c.text), c.fatal) << c.text;
  // The description of the unauthorized case is itself fatal, in English.
  Preferences::standard().setValue("appLanguage", "en");
  // Holds only because English was set just above: the Russian text of this error contains none of
  // the phrases. ServiceError::isFatalAuth() does not depend on the language here, as it tests the
  // kind first.
  EXPECT_TRUE(isFatalAuthFailure(
      ServiceError(ConfigError::of(ConfigError::Kind::unauthorized)).description()));
}

}  // namespace
