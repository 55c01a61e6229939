// The failure of a command: a class of failure, a stable machine key and a
// text for a person. Commands throw it; the frame prints it once.
#pragma once

#include <stdexcept>
#include <string>

struct AppError : std::exception {
  std::string Code;
  std::string Key;
  std::string Msg;

  AppError(std::string code, std::string key, std::string msg)
      : Code(std::move(code)), Key(std::move(key)), Msg(std::move(msg)) {}
  const char* what() const noexcept override { return Msg.c_str(); }
};

// Shorthands for the codes in use.
inline AppError ValidationError(std::string key, std::string msg) {
  return {"validation_error", std::move(key), std::move(msg)};
}
inline AppError NotFound(std::string key, std::string msg) {
  return {"not_found", std::move(key), std::move(msg)};
}
// A database failure: "db_error", the caller's key and the cause's text.
inline AppError DbError(std::string key, const std::exception& cause) {
  return {"db_error", std::move(key), cause.what()};
}
// A run told to stop by a signal (a shutdown's SIGTERM, a dropped
// session's SIGHUP, an interrupt), which it took at the end of a step that
// must not be cut or after undoing the step under way: "interrupted by
// SIGTERM", then what that left (`after`).
inline AppError Interrupted(const std::string& signalName, const std::string& after = "") {
  return {"system_error", "interrupted", "interrupted by " + signalName + (after.empty() ? "" : ": " + after)};
}
