#include "diskcore/LogLineReader.h"

#include <cstring>

#include "foundation/FileReadWrite.h"

namespace {
constexpr size_t kReadAhead = 256 * 1024;
}

LogLineReader::LogLineReader(int fd) : fd_(fd), buffer_(kReadAhead) {}

const char* LogLineReader::Next() {
    for (;;) {
        size_t available = end_ - start_;
        size_t window = available < kMaxPiece ? available : kMaxPiece;
        const char* begin = buffer_.data() + start_;
        const void* newline = memchr(begin, '\n', window);
        size_t take = 0;
        if (newline)
            take = static_cast<const char*>(newline) - begin + 1;
        else if (available >= kMaxPiece || (atEnd_ && available > 0))
            take = window;
        if (take) {
            memcpy(piece_, begin, take);
            piece_[take] = 0;
            start_ += take;
            return piece_;
        }
        if (atEnd_) return nullptr;
        memmove(buffer_.data(), begin, available);
        start_ = 0;
        end_ = available;
        ssize_t got = ReadAll(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got <= 0)
            atEnd_ = true;
        else
            end_ += static_cast<size_t>(got);
        if (got >= 0 && static_cast<size_t>(got) < buffer_.size() - available) atEnd_ = true;
    }
}
