#pragma once

#include <gtest/gtest.h>

#include <string>

#include "configuration/ConfigItem.h"
#include "configuration/ConfigurationDirectories.h"
#include "foundation/CStr.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/KDTestTempDir.h"

// A fresh directory under the system temp directory, removed with its content.
using TempDir = KDTestTempDir;

// Directories for the settings code that live in temp dirs; root or not as the
// test says. Installed for the whole test binary by the test environment.
class FakeDirectories : public ConfigurationDirectories {
public:
    FakeDirectories();
    CStr ApplicationDirectory() override { return CStr((app.Path() + "/").c_str()); }
    CStr SystemDataDirectory() override { return CStr((data.Path() + "/").c_str()); }
    CStr CompanyCacheDirectory() override { return CStr((cache.Path() + "/").c_str()); }
    bool RunningAsRoot() override { return root; }

    TempDir app;    // stands for the start directory
    TempDir data;   // stands for the system data directory
    TempDir cache;  // stands for the company cache directory
    bool root = false;
};

// The fake directories of the running test binary.
FakeDirectories& TestDirectories();

// File helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool PathExists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits

// Loads item from the text of an element that contains the item's element.
void LoadItemFromText(ConfigItem& item, const char* parentXml, const char* key = nullptr, int flags = 0);
// The encoded text of item saved under a fresh root "r" (declaration dropped).
std::string SaveItemToText(ConfigItem& item, const char* key = nullptr);
// Text with every ' modified="1"' removed.
std::string WithoutModified(std::string text);
