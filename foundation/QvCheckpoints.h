// Optional trace lines ("checkpoints") in a per-thread text file in the temp folder.
// Off unless CheckpointsEnabled is set; nothing in the service program sets it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace kw {

inline std::atomic<bool> CheckpointsEnabled{false};

// The switch that Checkpoint tests: CheckpointsEnabled, or a program's own (the control
// panel's, which nothing sets). nullptr brings back CheckpointsEnabled.
void SetCheckpointSwitch(const std::atomic<bool>* enabled);

// Converts the text to the 8-bit code page and writes it, when checkpoints are enabled.
void Checkpoint(std::u16string_view text);
// Writes one line whatever the switch says. Never fails the caller: errors are dropped.
void WriteCheckpoint(std::string_view text);

// "QvCP-" + thread id + ".log" in the temp path (with its final "\"), as the calling thread's
// first checkpoint names it.
std::u16string CheckpointFileNameForThisThread();

}  // namespace kw
