// The debugger output: OutputDebugStringW on Windows; elsewhere a sink that
// writes each line to standard error as UTF-8, which tests can replace.

#ifndef OCTDB_PORT_DEBUG_H_
#define OCTDB_PORT_DEBUG_H_

#include <string>

#include "port/platform.h"

namespace octdb::port {

void outputDebugString(const Char* text);

// Receives every line passed to outputDebugString, as UTF-8, instead of the
// platform's output. A null sink restores the platform's output. The sink is
// called under a process-wide lock, one line at a time.
using DebugSink = void (*)(const std::string& utf8Line, void* context);
void setDebugSink(DebugSink sink, void* context);

}  // namespace octdb::port

#endif  // OCTDB_PORT_DEBUG_H_
