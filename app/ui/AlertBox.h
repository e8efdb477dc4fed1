// The alerts of the app (app/core/Alert.h) as the desktop shows them: a message box with the
// widget kit's buttons, Cancel left and the default action rightmost, the field or the list of
// ticks between the text and the buttons.
#pragma once

#include "app/core/Alert.h"

class QMessageBox;

namespace ui {

inline constexpr int kAlertTextWidth = 320;
inline constexpr int kAlertAccessoryGap = 10;

// The box for the alert, not yet run; the caller owns it.
QMessageBox* makeAlertBox(const Alert& alert);
// Runs the alert modally and writes the field's text and the ticks back into it.
int showAlert(Alert& alert);

}  // namespace ui
