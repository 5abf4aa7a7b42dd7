# Each fast test's time limit, read by ctest once the tests are discovered: five times what the
# test takes on a two-core machine running eight tests at a time (natively on POSIX, under Wine
# for a Windows build), times TAGSMITH_LIMITS_SCALE for a slower build. A fault that makes a test
# many times slower (a retry loop that waits out its time, say) then fails it instead of passing
# late. A test not named here takes at most a second there, two under Wine.
#
# seconds on POSIX, seconds under Wine (both measured, rounded up), the tests' names; the first
# match counts.
set(tagsmith_costs
    "44 34 ^Scenarios/FaultHarness\\..*/(inplacelinked(severalblocks|thefirstblocksunchanged)|replacealongtext)"
    "28 26 ^Scenarios/FaultHarness\\."
    "4 48 ^ProcessFileTest\\.AgreesWithALineByLineModel"
    "2 14 ^ProcessFileTest\\.(LongLines|Utf16|ALongLine)"
    "2 2 ^OutputSafety\\.CopyOnWrite"
    "4 12 ^PatternSet\\.ManyPatterns"
    "1 8 ^(EndToEnd|EndToEndWindows|Concurrency|Recipes)\\."
    "1 2 ^BuildNumberWait\\.")
if(TAGSMITH_LIMITS_HOST STREQUAL "win32")
  set(tagsmith_column 1)
  set(tagsmith_default 2)
else()
  set(tagsmith_column 0)
  set(tagsmith_default 1)
endif()
foreach(tagsmith_test IN LISTS tagsmith_fast_tests)
  set(tagsmith_cost ${tagsmith_default})
  foreach(tagsmith_entry IN LISTS tagsmith_costs)
    string(REPLACE " " ";" tagsmith_fields "${tagsmith_entry}")
    list(GET tagsmith_fields 2 tagsmith_pattern)
    if(tagsmith_test MATCHES "${tagsmith_pattern}")
      list(GET tagsmith_fields ${tagsmith_column} tagsmith_cost)
      break()
    endif()
  endforeach()
  math(EXPR tagsmith_limit "${tagsmith_cost} * 5 * ${TAGSMITH_LIMITS_SCALE}")
  set_tests_properties("${tagsmith_test}" PROPERTIES TIMEOUT ${tagsmith_limit})
endforeach()
