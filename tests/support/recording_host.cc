/*
 * Turns the library's three host callbacks into updates of the one live RecordingHost, reached
 * through a global pointer because the callbacks get no argument that names their host. An error
 * or notice becomes a Message appended under g_mutex, while the test's own cancel and on_notice
 * functions run after that lock is released. Err and Note build expected messages to compare with
 * the recorded ones.
 */
#include "support/recording_host.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvtest {

namespace {

RecordingHost* g_host = nullptr;
// Stripes driven from several threads report at the same time.
std::mutex g_mutex;

Message Collect(int id, char** args) {
  Message m;
  m.id = id;
  int i = 0;
  // args must have 16 readable slots, since the scan goes on past the first null: {"a", null, "b"}
  // gives args {"a"} and rest_null false.
  for (; i < 16 && args[i]; ++i) m.args.emplace_back(args[i]);
  for (; i < 16; ++i)
    if (args[i]) m.rest_null = false;
  return m;
}

void ORV_CALL FormatCb(int id, char* text, int size, char** args) {
  Message m = Collect(id, args);
  // The old text must be copied before snprintf replaces it; strnlen bounds the copy if the buffer
  // holds no terminator.
  if (text && size > 0) m.before.assign(text, strnlen(text, static_cast<size_t>(size)));
  std::string s = RecordingHost::Formatted(id, m.args);
  std::snprintf(text, static_cast<size_t>(size), "%s", s.c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_host) g_host->messages.push_back(m);
}

int ORV_CALL InfoCb(int id, char** args, int two, InfoRecord* rec) {
  Message m = Collect(id, args);
  m.notice = true;
  m.two = two;
  m.rec = *rec;
  if (!g_host) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_host->messages.push_back(m);
  }
  // Runs unlocked, because g_mutex is not recursive: a hook that led to another report on this
  // thread would block on it.
  if (g_host->on_notice) g_host->on_notice(m);
  return 0;
}

int ORV_CALL CancelCb() {
  if (!g_host) return 0;
  std::function<bool()> cancel;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_host->cancel_polls;
    cancel = g_host->cancel;
  }
  return cancel && cancel() ? 1 : 0;
}

}  // namespace

RecordingHost::RecordingHost() {
  g_host = this;
  orv_register_format_string(FormatCb);
  orv_register_info_callback(InfoCb);
  orv_register_cancelled(CancelCb);
}

RecordingHost::~RecordingHost() {
  g_host = nullptr;
  orv_register_format_string(nullptr);
  orv_register_info_callback(nullptr);
  orv_register_cancelled(nullptr);
}

std::vector<Message> RecordingHost::errors() const {
  std::vector<Message> out;
  for (const Message& m : messages)
    if (!m.notice) out.push_back(m);
  return out;
}

std::vector<Message> RecordingHost::notices() const {
  std::vector<Message> out;
  for (const Message& m : messages)
    if (m.notice) out.push_back(m);
  return out;
}

std::string RecordingHost::Formatted(int id, const std::vector<std::string>& args) {
  std::string s = std::to_string(id);
  for (const std::string& a : args) s += "|" + a;
  return s;
}

// Message equality looks at id, notice and args, so the fields left at their defaults here do not
// affect a comparison.
Message Err(int id, std::vector<std::string> args) {
  Message m;
  m.id = id;
  m.args = std::move(args);
  return m;
}

Message Note(int id, std::vector<std::string> args) {
  Message m = Err(id, std::move(args));
  m.notice = true;
  return m;
}

}  // namespace orvtest
