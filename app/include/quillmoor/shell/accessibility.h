#pragma once

namespace quillmoor::shell {

// Asks the session bus to start the accessibility bus, without waiting for
// the answer. GTK's start-up asks for that bus's address and waits until it
// runs; asked first, it starts while the display opens. Nothing is asked
// when the toolkit's bridge is switched off or is given the address. Call
// it only when a session bus exists.
void wake_accessibility_bus();

}  // namespace quillmoor::shell
