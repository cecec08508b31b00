/*
 * Reads a multipart body as a state machine: Preamble, then AfterDelimiter, Headers, and Body or
 * Closing for each part, until Epilogue, with Failed reached through fail() on any fault or
 * consumer refusal. feed() picks one of three paths for each stretch of input: bytes of a part
 * with a stated length go to the consumer unsearched, a part without one is searched in place when
 * the chunk is long enough, and everything else is appended to pending_ in kSlice pieces and
 * worked off by step(). The consumer gets beginPart, then partData any number of times, then
 * endPart for each part, and a false from any of them stops the reading with the fault "stopped".
 */
#include "pacs/Multipart.h"

#include <algorithm>
#include <cctype>

namespace pacs {

namespace {

// Headers of a part beyond this are no headers of a DICOM part.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// What passes through pending_ at a time outside a part's bytes.
constexpr std::size_t kSlice = 4096;
// A stated part length beyond this is no length of a DICOM part.
constexpr std::size_t kMaxStatedLength = std::size_t{1} << 40;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// searcher_ keeps iterators into delimiter_, so delimiter_ must be declared before it; this is
// also why copying is deleted.
MultipartReader::MultipartReader(std::string boundary, MultipartConsumer& consumer)
    : delimiter_("\r\n--" + boundary), searcher_(delimiter_.begin(), delimiter_.end()), consumer_(consumer) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
}

// Parameters are found in the lowered copy, but the value is cut from the original text, so the
// boundary keeps its case. For 'multipart/related; type="application/dicom"; boundary=abc', the
// "type" parameter is skipped and "abc" is returned. A value such as 'boundary="a b"' gives "a b".
std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
  const std::string type = lowered(contentType);
  if (type.rfind("multipart/", 0) != 0) return std::nullopt;
  std::size_t pos = 0;
  while ((pos = type.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t offset = pos;
    while (offset < contentType.size() && (contentType[offset] == ' ' || contentType[offset] == '\t')) ++offset;
    const std::string_view param = contentType.substr(offset);
    if (lowered(param.substr(0, 9)) != "boundary=") continue;
    std::string_view value = std::string_view(contentType).substr(offset + 9);
    std::string boundary;
    if (!value.empty() && value.front() == '"') {
      const auto close = value.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      boundary = std::string(value.substr(1, close - 1));
    } else {
      boundary = std::string(trimmed(value.substr(0, value.find(';'))));
    }
    // RFC 2046: 1 to 70 characters.
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    return boundary;
  }
  return std::nullopt;
}

std::size_t MultipartReader::findDelimiter(std::string_view text) const {
  const auto at = std::search(text.begin(), text.end(), searcher_);
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

// Only the first reason is kept, so a later failure does not hide its cause.
bool MultipartReader::fail(std::string why) {
  state_ = State::Failed;
  if (fault_.empty()) fault_ = std::move(why);
  return false;
}

bool MultipartReader::feed(const char* data, std::size_t size) {
  if (state_ == State::Failed) return false;
  while (size > 0 && state_ != State::Epilogue) {
    // A part's bytes are handed on from where they arrived; only a carried
    // tail that may start a delimiter, and the short stretches of
    // delimiters and headers, pass through pending_.
    if (state_ == State::Body && partLeft_ && pending_.empty()) {
      const std::size_t take = std::min(size, *partLeft_);
      if (!statedBody(data, take)) return false;
      data += take;
      size -= take;
      continue;
    }
    // Needing size + 1 >= d lets bodyInPlace borrow d - 1 new bytes for a carried tail. With
    // boundary "abc", d is 7 ("\r\n--abc"), so the chunk needs at least 6 bytes.
    if (state_ == State::Body && !partLeft_ && size + 1 >= delimiter_.size()) {
      if (!bodyInPlace(data, size)) return false;
      continue;
    }
    const std::size_t take = std::min(size, kSlice);
    pending_.append(data, take);
    data += take;
    size -= take;
    if (!drain()) return false;
  }
  // Anything after the closing delimiter is epilogue and is dropped.
  if (state_ == State::Epilogue) pending_.clear();
  return true;
}

// One step makes at most one state change or consumes one stretch, so step is repeated until
// nothing changes, pending_ is empty, or the epilogue is reached.
bool MultipartReader::drain() {
  std::size_t before = 0;
  State was = state_;
  do {
    before = pending_.size();
    was = state_;
    if (!step()) return false;
  } while (state_ != State::Epilogue && (pending_.size() != before || state_ != was) && !pending_.empty());
  return true;
}

// Bytes of a part of stated length, no more than are left of it.
bool MultipartReader::statedBody(const char* data, std::size_t size) {
  // A part of stated length reaches Closing as soon as its count hits zero; its delimiter must
  // follow right after.
  if (size > 0 && !consumer_.partData(data, size)) return fail("stopped");
  *partLeft_ -= size;
  if (*partLeft_ == 0) state_ = State::Closing;
  return true;
}

// In a part, with at least a delimiter's length but one of new bytes.
bool MultipartReader::bodyInPlace(const char*& data, std::size_t& size) {
  const std::size_t d = delimiter_.size();
  if (!pending_.empty()) {
    // The carried tail (shorter than a delimiter): does a delimiter start
    // in it and end in the new bytes?
    const std::size_t carried = pending_.size();
    // A delimiter that starts in the carried tail ends within the next d - 1 bytes. One that
    // starts later is found by the search of the new bytes below, which is why only at < carried
    // counts here.
    pending_.append(data, d - 1);
    const std::size_t at = findDelimiter(pending_);
    if (at != std::string::npos && at < carried) {
      if (at > 0 && !consumer_.partData(pending_.data(), at)) return fail("stopped");
      if (!consumer_.endPart()) return fail("stopped");
      // The new bytes the delimiter used. With carried 3, at 1 and d 7, the delimiter ends 5 bytes
      // into the new data.
      const std::size_t used = at + d - carried;
      data += used;
      size -= used;
      pending_.clear();
      state_ = State::AfterDelimiter;
      return true;
    }
    // No: the tail is part data.
    if (!consumer_.partData(pending_.data(), carried)) return fail("stopped");
    pending_.clear();
  }
  const std::size_t at = findDelimiter(std::string_view(data, size));
  if (at != std::string_view::npos) {
    if (at > 0 && !consumer_.partData(data, at)) return fail("stopped");
    if (!consumer_.endPart()) return fail("stopped");
    data += at + d;
    size -= at + d;
    state_ = State::AfterDelimiter;
    return true;
  }
  // Keep what could be the start of a delimiter.
  const std::size_t safe = size + 1 - d;
  if (safe > 0 && !consumer_.partData(data, safe)) return fail("stopped");
  pending_.assign(data + safe, size - safe);
  data += size;
  size = 0;
  return true;
}

// Handles what it can of pending_; true unless the body is at fault.
bool MultipartReader::step() {
  const std::string_view view(pending_);
  switch (state_) {
    case State::Preamble: {
      const auto at = findDelimiter(view);
      if (at == std::string_view::npos) {
        // Keep what could be the start of the delimiter.
        if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size() + 1);
        return true;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      std::size_t i = 0;
      while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
      // Two bytes after optional whitespace are needed to tell "--", which closes the body, from
      // CRLF, which opens a part.
      if (view.size() - i < 2) return true;
      if (view.substr(i, 2) == "--") {
        state_ = State::Epilogue;
        return true;
      }
      if (view.substr(i, 2) != "\r\n") return fail("a part delimiter followed by text");
      pending_.erase(0, i + 2);
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      std::size_t end = std::string_view::npos;
      std::size_t skip = 0;
      // A CRLF right after the delimiter line means a part with no headers.
      if (view.substr(0, 2) == "\r\n") {
        end = 0;
        skip = 2;
      } else if (const auto at = view.find("\r\n\r\n"); at != std::string_view::npos) {
        end = at;
        skip = 4;
      }
      if (end == std::string_view::npos) {
        // Headers are kept only up to kMaxHeaderBytes; a longer block without a blank line ends
        // the reading.
        if (pending_.size() > kMaxHeaderBytes) return fail("a part whose headers do not end");
        return true;
      }
      if (!parseHeaders(view.substr(0, end))) return false;
      pending_.erase(0, end + skip);
      // A stated length of 0 goes straight to Closing, since there is no data to read.
      state_ = partLeft_ && *partLeft_ == 0 ? State::Closing : State::Body;
      return true;
    }
    case State::Body: {
      if (partLeft_) {
        const std::size_t take = std::min(pending_.size(), *partLeft_);
        if (!statedBody(pending_.data(), take)) return false;
        pending_.erase(0, take);
        return true;
      }
      const auto at = findDelimiter(view);
      if (at == std::string_view::npos) {
        if (pending_.size() < delimiter_.size()) return true;
        const std::size_t safe = pending_.size() - delimiter_.size() + 1;
        if (!consumer_.partData(pending_.data(), safe)) return fail("stopped");
        pending_.erase(0, safe);
        return true;
      }
      if (at > 0 && !consumer_.partData(pending_.data(), at)) return fail("stopped");
      if (!consumer_.endPart()) return fail("stopped");
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Closing: {
      if (pending_.size() < delimiter_.size()) return true;
      // After a stated length, the very next bytes must be the delimiter. Any extra or missing
      // data shows up here as a mismatch.
      if (view.substr(0, delimiter_.size()) != delimiter_) return fail("a part whose length is not the one its header states");
      if (!consumer_.endPart()) return fail("stopped");
      pending_.erase(0, delimiter_.size());
      partLeft_.reset();
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Epilogue:
    case State::Failed:
      // Reached only through drain; feed stops its loop at Epilogue and at Failed.
      return state_ != State::Failed;
  }
  return true;
}

bool MultipartReader::parseHeaders(std::string_view block) {
  std::map<std::string, std::string> headers;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("a part with a malformed header");
    // Names are lowered so "Content-Length" is found. When a name repeats, the later value
    // replaces the earlier one.
    headers[lowered(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
  }
  // The length from the previous part must not carry over to a part that states none.
  partLeft_.reset();
  if (const auto length = headers.find("content-length"); length != headers.end()) {
    const std::string& text = length->second;
    // At most 13 digits keeps stoull far from overflow; the 2^40 cap below then applies.
    if (text.empty() || text.size() > 13 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return fail("a part with a malformed length");
    const std::size_t stated = std::stoull(text);
    if (stated > kMaxStatedLength) return fail("a part with a malformed length");
    partLeft_ = stated;
  }
  if (!consumer_.beginPart(headers)) return fail("stopped");
  return true;
}

}  // namespace pacs
