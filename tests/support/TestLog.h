#pragma once

// The process-wide log of a test program: a file in a temporary folder with
// every kind of record enabled, and a message handler installed for the whole
// run. Tests read the file back to check what the libraries logged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

namespace testsupport {

class LogEnvironment : public ::testing::Environment {
public:
    // `prefix` names the temporary folder; `handler` receives every message box.
    LogEnvironment(std::string prefix, MessageBoxHandler handler) : m_prefix(std::move(prefix)), m_handler(handler) {}

    void SetUp() override {
        std::string name = "/tmp/" + m_prefix + "-XXXXXX";
        folder = ::mkdtemp(name.data());
        CLog::AfxInitLog(folder.c_str(), "engine.log");
        CLog::SetLogOutMask(0xFFFFFFFFu);
        SetMessageBoxHandler(m_handler, nullptr);
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr, nullptr);
        CLog::AfxUnInitLog();
        std::filesystem::remove_all(folder);
    }

    std::string LogText() const {
        std::ifstream in(folder + "/engine.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A mark in the log; LogSince gives what was written after it.
    size_t LogMark() const { return LogText().size(); }
    std::string LogSince(size_t mark) const {
        const std::string t = LogText();
        return mark < t.size() ? t.substr(mark) : std::string();
    }

    std::string folder;

private:
    std::string m_prefix;
    MessageBoxHandler m_handler;
};

// Registers the environment with GoogleTest (which owns it).
inline LogEnvironment* AddLogEnvironment(std::string prefix, MessageBoxHandler handler) {
    return static_cast<LogEnvironment*>(
        ::testing::AddGlobalTestEnvironment(new LogEnvironment(std::move(prefix), handler)));
}

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
