#pragma once
// A check after every test that nothing appeared outside the test's own folders: at the top of
// the root, of the system's folders, of the source tree and of the build tree, and in the folder
// the tests run in. A program that regresses and writes where it must not fails the test that
// ran it, by name, even when the test itself looked elsewhere.

#include <gtest/gtest.h>

namespace kvtest {

// Appends the check to the listeners (after the printer, so that its failure is shown with the
// test's result).
void watchOutsideTheTestFolders(::testing::TestEventListeners& listeners);

}  // namespace kvtest
