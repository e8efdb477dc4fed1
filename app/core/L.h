// L(): every user-visible text of the application.
//
// The English text is the key. It is looked up in the table of the application language;
// a key the table lacks shows the English text. Without arguments the text found is returned
// as it stands (a "%" in it stays); with arguments it is formatted printf-style in the
// language's locale (LFormat.h).
#pragma once

#include <QString>

#include "app/core/LFormat.h"

// The text for key in the application language, unformatted.
QString L(const QString& key);
QString L(const char* key);
// The text for key, formatted with args in the application language's locale.
QString LWithArgs(const QString& key, const QList<LArg>& args);

template <class A, class... Rest>
QString L(const QString& key, const A& first, const Rest&... rest) {
  return LWithArgs(key, QList<LArg>{LArg(first), LArg(rest)...});
}
template <class A, class... Rest>
QString L(const char* key, const A& first, const Rest&... rest) {
  return LWithArgs(QString::fromUtf8(key), QList<LArg>{LArg(first), LArg(rest)...});
}
