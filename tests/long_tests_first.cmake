# Included by ctest after the discovered tests are defined. Without a record of earlier
# runs ctest starts tests in the order of their numbers; the timing soaks, a minute or two
# of waiting each, would then begin near the end and keep a parallel run going alone.
# A high cost starts them first.
foreach(name IN LISTS request_integrity_test_TESTS link_rules_test_TESTS)
  if(name MATCHES "^(Pacings/LateReplies\\.NeverAnswerAnotherRequest/|LinkRules\\.ConnectDelayLetsADeviceSettle)")
    set_tests_properties("${name}" PROPERTIES COST 1000)
  endif()
endforeach()
