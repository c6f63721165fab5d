#pragma once
// A streaming reader of multipart/form-data bodies. It is fed the body in pieces as they arrive
// and hands each part's bytes on at once, so that a file part goes to disk while it is received;
// it keeps no more than one part's header block and a delimiter's length of data in memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrevia::web {

struct PartHeader {
    std::string name;
    std::string filename;
    std::string content_type;
};

class MultipartReader {
  public:
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024; // one part's header block

    // Called when a part starts; returns false to refuse it (too many parts).
    using PartStart = std::function<bool(const PartHeader &)>;
    // Called with each piece of the current part's content; returns false to stop.
    using PartData = std::function<bool(std::string_view)>;

    // `boundary` as the Content-Type header names it.
    MultipartReader(std::string boundary, PartStart on_start, PartData on_data);

    // Takes the next piece of the body; false once the body is malformed or a callback refused.
    bool feed(std::string_view data);
    // True when the closing delimiter was seen (call after the last piece).
    bool complete() const { return state_ == State::done; }

    // The boundary parameter of a multipart/form-data Content-Type, or "" when there is none.
    static std::string boundary_of(const std::string &content_type);

  private:
    enum class State { preamble, after_delimiter, headers, content, done, failed };
    bool step();
    bool parse_headers(std::string_view block);

    std::string delimiter_; // CRLF "--" boundary
    PartStart on_start_;
    PartData on_data_;
    std::string buffer_;
    State state_ = State::preamble;
};

} // namespace ostrevia::web
