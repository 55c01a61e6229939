#include "core/text/list_writer.hpp"

#include <cmath>

#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace text {

namespace {

constexpr std::string_view itemIndent = "\n      ", memberIndent = "\n        ", elementIndent = "\n          ";

// The comma before all but the first of a run, then the next line.
void next(std::string& out, bool& first, std::string_view indent) {
  if (!first) out += ',';
  first = false;
  out += indent;
}

// Closes with `c`: on a line of its own at `indent` after members or
// elements, at once after none.
void close(std::string& out, bool empty, std::string_view indent, char c) {
  if (!empty) out += indent;
  out += c;
}

}  // namespace

void ListWriter::BeginItem() {
  if (items_++) out_ += ',';
  out_ += itemIndent;
  out_ += '{';
  firstMember_ = true;
}

void ListWriter::key(std::string_view k) {
  next(out_, firstMember_, memberIndent);
  out_ += '"';
  out_ += k;
  out_ += "\": ";
}

void ListWriter::Str(std::string_view k, std::string_view v) {
  key(k);
  AppendJSONString(out_, v, true);
}

void ListWriter::Null(std::string_view k) {
  key(k);
  out_ += "null";
}

void ListWriter::Int(std::string_view k, int64_t v) {
  key(k);
  out_ += std::to_string(v);
}

void ListWriter::Double(std::string_view k, double v) {
  if (!std::isfinite(v)) throw UnencodableError("json: unsupported value: " + FormatG(v));
  key(k);
  out_ += FormatJSONNumber(v);
}

void ListWriter::BeginStrings(std::string_view k) {
  key(k);
  out_ += '[';
  firstString_ = true;
}

void ListWriter::String(std::string_view v) {
  next(out_, firstString_, elementIndent);
  AppendJSONString(out_, v, true);
}

void ListWriter::EndStrings() { close(out_, firstString_, memberIndent, ']'); }

void ListWriter::EndItem() { close(out_, firstMember_, itemIndent, '}'); }

void ListWriter::Reserve(std::size_t items, std::size_t bytesEach) { out_.reserve(out_.size() + items * bytesEach); }

std::string ListWriter::Finish() && {
  if (!items_) return "[]";
  out_ += "\n    ]";
  return std::move(out_);
}

}  // namespace text
