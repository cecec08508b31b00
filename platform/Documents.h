#pragma once
#include <string>

namespace platform {

// The application's documents directory, without a trailing separator.
// Chosen once at start-up: an explicit directory (--documents), else the
// environment variable TAVRIN_DOCUMENTS, else the per-user application data
// location. Created on first use.
std::string documentsDirectory();
void setDocumentsDirectory(const std::string& path);

// The application's version text ("CFBundleShortVersionString").
std::string applicationVersion();

}  // namespace platform
