// Schedules with what the rule says of them and what Debian's cron does with
// a file holding them (seen by running it): the rule refuses every schedule
// cron refuses, since cron then ignores the whole file, and keeps what cron
// reads as written.
#pragma once

#include <vector>

namespace panelcron_test {

enum class Cron { accepts, refuses, notALine };

struct ScheduleCase {
  const char* schedule;
  bool ok;    // ValidSchedule
  Cron cron;  // Debian's cron, for a file with this schedule
};

inline const std::vector<ScheduleCase>& ScheduleCases() {
  static const std::vector<ScheduleCase> cases = {
      // Kept: cron reads them as written.
      {"0 6 * * *", true, Cron::accepts},
      {"* * * * *", true, Cron::accepts},
      {"*/5 1,2 1-5 * *", true, Cron::accepts},
      {"0 0 * * 7", true, Cron::accepts},
      {"0 0 * * 0-7", true, Cron::accepts},
      {"5-1 * * * *", true, Cron::accepts},
      {"5-1/2 * * * *", true, Cron::accepts},
      {"1-5/2 * * * *", true, Cron::accepts},
      {"59 23 31 12 7", true, Cron::accepts},
      {"0 0 1-31 1-12 *", true, Cron::accepts},
      {"*/60 * * * *", true, Cron::accepts},
      {"0 0 * * */8", true, Cron::accepts},
      {"*,1 * * * *", true, Cron::accepts},
      {"007 * * * *", true, Cron::accepts},
      // Refused by cron, and so by the rule.
      {"99 * * * *", false, Cron::refuses},
      {"*/0 * * * *", false, Cron::refuses},
      {"- * * * *", false, Cron::refuses},
      {"1,,2 * * * *", false, Cron::refuses},
      {"1, * * * *", false, Cron::refuses},
      {",1 * * * *", false, Cron::refuses},
      {"0 0 0 0 0", false, Cron::refuses},
      {"0 24 * * *", false, Cron::refuses},
      {"0 0 32 * *", false, Cron::refuses},
      {"0 0 0 * *", false, Cron::refuses},
      {"0 0 * 13 *", false, Cron::refuses},
      {"0 0 * 0 *", false, Cron::refuses},
      {"0 0 * * 8", false, Cron::refuses},
      {"0 0 * * 1-8", false, Cron::refuses},
      {"1-60/5 * * * *", false, Cron::refuses},
      {"0-60 * * * *", false, Cron::refuses},
      {"60-1 * * * *", false, Cron::refuses},
      {"1/2 * * * *", false, Cron::refuses},
      {"/5 * * * *", false, Cron::refuses},
      {"1- * * * *", false, Cron::refuses},
      {"-1 * * * *", false, Cron::refuses},
      {"5-* * * * *", false, Cron::refuses},
      // Read by cron, but not as written: refused.
      {"4294967296 * * * *", false, Cron::accepts},     // the number wraps round
      {"*/4294967297 * * * *", false, Cron::accepts},   // so does the step
      {"*/100 * * * *", false, Cron::accepts},          // a step past the field's values
      {"1-2-3 * * * *", false, Cron::accepts},
      {"*/2/3 * * * *", false, Cron::accepts},
      {"*-5 * * * *", false, Cron::accepts},
      {"** * * * *", false, Cron::accepts},
      // Names and nicknames stay refused: a schedule is digits and * / , -.
      {"0 6 * * mon", false, Cron::accepts},
      {"0 6 * jan *", false, Cron::accepts},
      {"@daily", false, Cron::notALine},
      // Not five fields separated by single blanks.
      {"* * * *", false, Cron::notALine},
      {"* * * * * *", false, Cron::notALine},
      {"0  6 * * *", false, Cron::notALine},
      {" 0 6 * * *", false, Cron::notALine},
      {"0 6 * * * ", false, Cron::notALine},
      {"0\t6 * * *", false, Cron::notALine},
      {"", false, Cron::notALine},
      {"0 6 * * *\n", false, Cron::notALine},
  };
  return cases;
}

}  // namespace panelcron_test
