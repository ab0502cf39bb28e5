#pragma once
// Captures what the process writes to standard error (descriptor 2) while the
// object lives, for tests of console lines:
//
//   zelk::test::CaptureStderr capture;
//   log_line(false, "INFO", LogColor::Plain, "hello");
//   EXPECT_EQ(mask_time_of_day(capture.take()), "HH:MM:SS  INFO   hello\n");

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zelk::test {

class CaptureStderr {
public:
    CaptureStderr() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (!file_) throw std::runtime_error("tmpfile failed");
        saved_ = ::dup(2);
        if (saved_ < 0 || ::dup2(::fileno(file_), 2) < 0) throw std::runtime_error("dup2 failed");
    }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    ~CaptureStderr() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }

    // Everything written since the capture began or since the last take().
    std::string take() {
        std::fflush(stderr);
        std::string text;
        std::rewind(file_);
        char buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, file_)) > 0)
            text.append(buf, got);
        // Start afresh: empty the file and write from its beginning again.
        if (::ftruncate(::fileno(file_), 0) != 0) throw std::runtime_error("ftruncate failed");
        std::rewind(file_);
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace zelk::test
