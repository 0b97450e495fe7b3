// The history-store test home, shared with the store's own tests.
#include "store/support/store_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
