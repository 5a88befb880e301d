// The debugger output on Windows: OutputDebugStringW, or the test sink.

#include "port/debug.h"

#include <windows.h>

#include <mutex>

#include "port/text.h"

namespace octdb::port {

namespace {

// Guards the sink and keeps lines of different threads apart.
std::mutex outputLock;
DebugSink currentSink = nullptr;
void* currentContext = nullptr;

}  // namespace

void outputDebugString(const Char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> hold(outputLock);
  if (currentSink != nullptr) {
    currentSink(toUtf8(text), currentContext);
  } else {
    OutputDebugStringW(text);
  }
}

void setDebugSink(DebugSink sink, void* context) {
  std::lock_guard<std::mutex> hold(outputLock);
  currentSink = sink;
  currentContext = sink != nullptr ? context : nullptr;
}

}  // namespace octdb::port
