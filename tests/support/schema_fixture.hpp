// Brings the test database to the program's schema.
#pragma once

namespace testing_support {

// Applies every built-in migration to the test database (in process: no
// scheduled tasks are seeded and no cron file is written).
void ApplySchema();

}  // namespace testing_support
