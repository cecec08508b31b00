#pragma once

namespace import {

// Sets how the toolkit reads every file of the process, once and safely
// from any thread: elements of unknown VR (UN) in an explicit VR file take
// the VR the data dictionary gives their tag, so a file whose every element
// is UN reads like any other.
void configureReading();

}  // namespace import
