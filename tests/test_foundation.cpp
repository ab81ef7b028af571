// Facade semantics, wire buffers and name-lists, the log ring.
#include "buf.h"
#include "monocypher.h"
#include "server.h"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) { SUCCEED(); }
