#pragma once

// The input dialog module. This system asks for no typed input, so the dialog itself is gone;
// what is left is the module's finalization, which each program runs on its way out.

namespace kw {

// Writes the checkpoints "GetInput.finalization begin" and "GetInput.finalization end" around
// freeing the module's objects (it holds none here).
void GetInputFinalization();

}  // namespace kw
