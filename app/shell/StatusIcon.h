// The status item's image: a shield with a lock and a dark rim, plain (light grey) while
// disconnected, orange, green or red by the tunnel's state, and an update dot in its upper
// right corner, ringed in white, while an update is available.
#pragma once

#include <QColor>
#include <QImage>
#include <optional>

#include "app/tunnel/TunnelState.h"
#include "app/update/UpdateChecker.h"

namespace StatusIcon {
// None for the plain look. A session whose server does not answer is orange, as one that is
// connecting; its image carries the alert mark besides.
std::optional<QColor> stateColor(const TunnelState& state, bool noInternet,
                                 bool serverNotAnswering = false);
QColor dotColor(UpdateChecker::Urgency urgency, bool dark);
// The colour of the plain (disconnected) look. Panels differ in colour; the image's dark rim makes
// one light colour readable on all of them.
QColor plainColor();
// The dot's diameter for an image w wide: 0.42 w, at least 5.
double dotDiameter(double w);
// The image at size pixels; plain is the colour of the plain look; alert adds a red mark with
// an exclamation point in the lower right corner.
QImage render(int size, const std::optional<QColor>& color, const QColor& plain,
              const std::optional<QColor>& dot, bool alert = false);
}  // namespace StatusIcon
