/*
 * Gives the settings tests temporary directories and helpers that move single items to and from
 * XML text. A global gtest environment creates the fake directories before the first test and
 * installs them for the whole run, so tests share them through TestDirectories, including any
 * files or root setting left behind. The load helper parses a parent element and hands its root to
 * the item; the save helper does the reverse under a fresh root.
 */
#include "ConfigTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

FakeDirectories::FakeDirectories() = default;

namespace {

class ConfigTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        directories_ = std::make_unique<FakeDirectories>();
        scope_ = std::make_unique<ScopedConfigurationDirectories>(*directories_);
    }
    void TearDown() override {
        // The scope was built on a reference to the directories, so it has to go first.
        scope_.reset();
        directories_.reset();
    }
    FakeDirectories& Directories() { return *directories_; }

private:
    std::unique_ptr<FakeDirectories> directories_;           // the temp directories
    std::unique_ptr<ScopedConfigurationDirectories> scope_;  // installs them
};

// Registration happens during static initialisation, before the tests run. gtest owns and deletes
// the environment; this pointer only borrows it.
ConfigTestEnvironment* const environment =
    static_cast<ConfigTestEnvironment*>(::testing::AddGlobalTestEnvironment(new ConfigTestEnvironment));

}  // namespace

FakeDirectories& TestDirectories() { return environment->Directories(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool PathExists(const std::string& path) { return std::filesystem::exists(path); }

unsigned FileMode(const std::string& path) {
    struct stat info {};
    // No real result can equal this value, since permission bits are masked to 07777.
    if (stat(path.c_str(), &info) != 0) return 0xFFFFFFFFu;
    return info.st_mode & 07777;
}

void LoadItemFromText(ConfigItem& item, const char* parentXml, const char* key, int flags) {
    KXMLDoc document;
    // A failed ASSERT leaves only this helper; the calling test goes on with an unloaded item.
    ASSERT_EQ(document.ParseDocument(parentXml, false), 1) << parentXml;
    item.LoadFromXML(document.GetRootElement(), key, flags);
}

std::string SaveItemToText(ConfigItem& item, const char* key) {
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "r", nullptr, nullptr);
    item.SaveToXML(root, key);
    std::string text = document.Encode().GetString();
    size_t end = text.find("?>");
    // The 2 skips the "?>" that ends the declaration.
    return end == std::string::npos ? text : text.substr(end + 2);
}

std::string WithoutModified(std::string text) {
    const std::string attribute = " modified=\"1\"";
    for (size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute)) {
        text.erase(at, attribute.size());
    }
    return text;
}
