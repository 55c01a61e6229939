// Brings the test database to the program's schema.
#pragma once

namespace testing_support {

// Creates the tables the tests of operators, keys, thresholds and the
// event fan-out work on (idempotent).
void ApplySchema();

}  // namespace testing_support
