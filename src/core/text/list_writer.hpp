// A list of objects written as JSON text while it is read, for lists too
// long to build as values first: the bytes are those of the success
// envelope's one list of map items (each item at depth 3, strings with <>&
// escaped). The caller gives the members in the order the envelope writes
// map items in: "id" first, the rest in byte order, then "state",
// "created_at" and "updated_at". Keys are the caller's own plain names
// (letters, digits, "_"), written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

class ListWriter {
 public:
  void BeginItem();
  void Str(std::string_view key, std::string_view v);
  void Null(std::string_view key);
  void Int(std::string_view key, int64_t v);
  // Throws UnencodableError for a value that is not finite.
  void Double(std::string_view key, double v);
  // An array of strings: `BeginStrings`, a `String` each, `EndStrings`.
  void BeginStrings(std::string_view key);
  void String(std::string_view v);
  void EndStrings();
  void EndItem();

  // Room for `items` more items of about `bytesEach` bytes.
  void Reserve(std::size_t items, std::size_t bytesEach);
  std::size_t size() const { return items_; }
  // The list: "[]", or "[", the items, and the closing line.
  std::string Finish() &&;

 private:
  void key(std::string_view k);

  std::string out_ = "[";
  std::size_t items_ = 0;
  bool firstMember_ = true;
  bool firstString_ = true;
};

}  // namespace text
