/*
 * Splits a multipart/form-data body into parts while it arrives in pieces of whatever size. feed
 * appends each piece to one buffer and runs step until the buffer holds too little to go on; a
 * step removes what it has settled and moves the state from preamble through delimiter, headers
 * and content, then back to the delimiter for the next part. A part's headers go through
 * parse_headers to the start callback before its content goes to the data callback. A malformed
 * body or a refusing callback leaves the reader failed for good.
 */
#include "web/multipart.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace ostrevia::web {

namespace {

// The parameters of a header value: `form-data; name="campo"; filename="a.pdf"`. Quoted values
// may escape a quote or a backslash with a backslash.
std::string parameter(std::string_view value, const std::string &wanted) {
    // Walks from semicolon to semicolon, so the text before the first one is not taken for a
    // parameter. In the example above, pos goes from 9 to the key at 11, the equals sign is found
    // at 15 and campo is read from 17 to 21. A missing parameter and an empty one both give an
    // empty string.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
            ++pos;
        const std::size_t eq = value.find('=', pos);
        if (eq == std::string_view::npos)
            return "";
        const std::string key =
            util::to_lower(std::string(util::trim_header_space(value.substr(pos, eq - pos))));
        std::string text;
        std::size_t i = eq + 1;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                text += value[i];
            }
            // The search starts at the closing quote, so a semicolon inside a quoted file name
            // does not split it.
            pos = value.find(';', i);
        } else {
            const std::size_t end = value.find(';', i);
            text = std::string(util::trim_header_space(
                value.substr(i, end == std::string_view::npos ? end : end - i)));
            pos = end;
        }
        if (key == wanted)
            return text;
    }
    return "";
}

} // namespace

MultipartReader::MultipartReader(std::string boundary, PartStart on_start, PartData on_data)
    : delimiter_("\r\n--" + std::move(boundary)), on_start_(std::move(on_start)),
      on_data_(std::move(on_data)) {
    // The first delimiter may open the body without a line break before it.
    buffer_ = "\r\n";
}

std::string MultipartReader::boundary_of(const std::string &content_type) {
    if (util::to_lower(content_type).rfind("multipart/form-data", 0) != 0)
        return "";
    const std::size_t at = util::to_lower(content_type).find("boundary=");
    if (at == std::string::npos)
        return "";
    // The name is looked up in a lowercased copy but the value is cut from the original, since
    // boundaries are case-sensitive; 9 is the length of "boundary=".
    std::string b = content_type.substr(at + 9);
    if (!b.empty() && b.front() == '"') {
        const std::size_t close = b.find('"', 1);
        b = close == std::string::npos ? "" : b.substr(1, close - 1);
    } else {
        b = b.substr(0, b.find_first_of("; \t"));
    }
    // A boundary over MIME's 70 characters counts as absent.
    return b.size() <= 70 ? b : "";
}

bool MultipartReader::feed(std::string_view data) {
    if (state_ == State::failed)
        return false;
    if (state_ == State::done)
        return true; // the epilogue is ignored
    buffer_.append(data);
    while (step()) {
    }
    return state_ != State::failed;
}

// Advances one state when the buffer holds enough; false when it must wait for more data (or
// the body ended or failed).
bool MultipartReader::step() {
    switch (state_) {
    case State::preamble: {
        const std::size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // Keep what could be the start of a delimiter.
            if (buffer_.size() >= delimiter_.size())
                buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
            return false;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        return true;
    }
    case State::after_delimiter: {
        // "--" ends the body; otherwise optional spaces and a line break open a part.
        if (buffer_.size() < 2)
            return false;
        if (buffer_.compare(0, 2, "--") == 0) {
            state_ = State::done;
            buffer_.clear();
            return false;
        }
        std::size_t i = 0;
        while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t'))
            ++i;
        // The line break may be split between two pieces, so two bytes after the spaces are
        // awaited; the 256-byte bound stops endless padding from growing the buffer.
        if (i + 2 > buffer_.size()) {
            if (buffer_.size() > 256)
                state_ = State::failed;
            return false;
        }
        if (buffer_.compare(i, 2, "\r\n") != 0) {
            state_ = State::failed;
            return false;
        }
        buffer_.erase(0, i + 2);
        state_ = State::headers;
        return true;
    }
    case State::headers: {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer_.size() > kMaxHeaderBytes)
                state_ = State::failed;
            return false;
        }
        // A block can arrive complete and oversized in one piece, so its size is tested here as
        // well as while waiting.
        if (end > kMaxHeaderBytes || !parse_headers(std::string_view(buffer_).substr(0, end))) {
            state_ = State::failed;
            return false;
        }
        buffer_.erase(0, end + 4);
        state_ = State::content;
        return true;
    }
    case State::content: {
        const std::size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
            // Everything but a possible start of the delimiter belongs to the part.
            if (buffer_.size() >= delimiter_.size()) {
                // A delimiter cut off by the end of a piece can have at most all but one of its
                // bytes here. With a 10-byte delimiter and 25 buffered bytes, 16 go to the
                // callback and 9 wait.
                const std::size_t keep = delimiter_.size() - 1;
                if (!on_data_(std::string_view(buffer_).substr(0, buffer_.size() - keep))) {
                    state_ = State::failed;
                    return false;
                }
                buffer_.erase(0, buffer_.size() - keep);
            }
            return false;
        }
        // The line break before the boundary is part of the delimiter, so it does not reach the
        // part's content; an empty remainder makes no call.
        if (at > 0 && !on_data_(std::string_view(buffer_).substr(0, at))) {
            state_ = State::failed;
            return false;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        return true;
    }
    case State::done:
    case State::failed:
        return false;
    }
    return false;
}

bool MultipartReader::parse_headers(std::string_view block) {
    PartHeader part;
    bool disposition = false;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = block.size();
        const std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        const std::string name =
            util::to_lower(std::string(util::trim_header_space(line.substr(0, colon))));
        const std::string_view value = util::trim_header_space(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (util::to_lower(std::string(value.substr(0, value.find(';')))) != "form-data")
                return false;
            disposition = true;
            part.name = parameter(value, "name");
            part.filename = parameter(value, "filename");
        } else if (name == "content-type") {
            part.content_type = std::string(value);
        }
    }
    // The callback runs only once the whole block is read, and a part without Content-Disposition
    // fails the body before it is announced.
    return disposition && on_start_(part);
}

} // namespace ostrevia::web
