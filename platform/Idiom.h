#pragma once

namespace platform {

enum class Idiom { Tablet, Phone };

// The device idiom: set at start-up (--idiom, or from the screen size).
Idiom idiom();
void setIdiom(Idiom idiom);
// Tablet when the short side of the screen has at least 600 points.
Idiom idiomForScreen(int widthPoints, int heightPoints);

}  // namespace platform
