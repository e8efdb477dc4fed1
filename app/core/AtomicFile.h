// Whole-file replacement that readers never see half done.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <optional>

// Writes data to a temporary file beside path, flushes it and renames it over path. The file
// has `mode` from its creation on (never wider for an instant), or the process's default mode
// (0666 less the umask) when none is given. Returns false and leaves path untouched on failure;
// error, when given, then holds the errno of the step that failed (ENOSPC for a full disk).
bool writeFileAtomically(const QString& path, const QByteArray& data,
                         std::optional<mode_t> mode = std::nullopt, int* error = nullptr);

// What a failed write's errno means to the user, in the application's language: a full disk
// and a folder that cannot be written get plain words; anything else the system's own text.
QString writeFailureText(int error);
