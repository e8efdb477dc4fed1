// Whole-file replacement that readers never see half done.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <optional>

// Writes data to a temporary file beside path, flushes it and renames it over path. The file
// has `mode` from its creation on (never wider for an instant), or the process's default mode
// (0666 less the umask) when none is given. Returns false and leaves path untouched on failure.
bool writeFileAtomically(const QString& path, const QByteArray& data,
                         std::optional<mode_t> mode = std::nullopt);
