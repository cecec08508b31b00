#pragma once
// A multipart/related body read as a stream: parts are handed on piece by
// piece as their bytes arrive, so memory stays flat whatever the body's size.
// Written here because no maintained library in Debian parses multipart
// bodies incrementally into a consumer of our choosing (Qt only composes
// them; the mail libraries keep whole messages).
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pacs {

// What a body's parts go to. A false return stops the reading.
class MultipartConsumer {
 public:
  virtual ~MultipartConsumer() = default;
  // Header names in lower case.
  virtual bool beginPart(const std::map<std::string, std::string>& headers) = 0;
  virtual bool partData(const char* data, std::size_t size) = 0;
  virtual bool endPart() = 0;
};

class MultipartReader {
 public:
  MultipartReader(std::string boundary, MultipartConsumer& consumer);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next bytes of the body. False when the body is malformed or the
  // consumer stopped; fault() then says which.
  bool feed(const char* data, std::size_t size);
  // The closing delimiter was read.
  bool finished() const { return state_ == State::Epilogue; }
  // The body ended (or was cut) inside a part.
  bool insidePart() const { return state_ == State::Body || state_ == State::Headers || state_ == State::Closing; }
  const std::string& fault() const { return fault_; }

  // The boundary of a Content-Type such as
  // 'multipart/related; type="application/dicom"; boundary=abc'; none when
  // the type is not multipart or names no boundary.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

 private:
  // Closing: a part of stated length was read whole; its delimiter is next.
  enum class State { Preamble, AfterDelimiter, Headers, Body, Closing, Epilogue, Failed };
  bool step();
  bool drain();
  bool bodyInPlace(const char*& data, std::size_t& size);
  bool statedBody(const char* data, std::size_t size);
  bool fail(std::string why);
  bool parseHeaders(std::string_view block);
  // Where the delimiter starts in the text, or npos.
  std::size_t findDelimiter(std::string_view text) const;

  const std::string delimiter_;  // CRLF "--" boundary
  // Skips most of a part's bytes unread: parts are large, delimiters long.
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  MultipartConsumer& consumer_;
  std::string pending_;    // bytes not handled yet
  // What is left of a part whose headers state its length (as archives
  // commonly do): its bytes are handed on unsearched, and the delimiter
  // must follow right after them.
  std::optional<std::size_t> partLeft_;
  State state_ = State::Preamble;
  std::string fault_;
};

}  // namespace pacs
