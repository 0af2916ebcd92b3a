#pragma once

namespace quillmoor::shell {

// Asks the session bus to start the accessibility bus, without waiting for
// the answer. The toolkit's accessibility bridge asks for that bus's address
// and waits until it runs; asked first, it starts while the display opens.
// Nothing is asked when the bridge is switched off or is given the address.
// Call it only when a session bus exists.
void wake_accessibility_bus();

// GTK brings up its accessibility bridge as it starts, waiting for the
// accessibility bus. hold_accessibility_bridge() (before GTK starts) keeps
// it back, release_accessibility_bridge() (once GTK has started) leaves the
// environment as it was, and start_accessibility_bridge() brings up the
// bridge held back. None does anything when the user switched the bridge
// off, and the last nothing when no bridge was held back. Main thread.
void hold_accessibility_bridge();
void release_accessibility_bridge();
void start_accessibility_bridge();

}  // namespace quillmoor::shell
