# The servers of the keyserver tests, each started once before the tests
# that need it and stopped after them (tests/keyserver/servers.py).
set(ks_state ${CMAKE_CURRENT_BINARY_DIR}/keyserver-servers)
set(ks_servers ${CMAKE_CURRENT_SOURCE_DIR}/keyserver/servers.py)
foreach(srv sks tinyproxy scripted slapd)
  add_test(NAME keyserver_server_${srv}_start
           COMMAND ${Python3_EXECUTABLE} ${ks_servers} start ${srv} ${ks_state} ${ORVIX_TEST_DATA}/keyserver)
  set_tests_properties(keyserver_server_${srv}_start PROPERTIES FIXTURES_SETUP ks_${srv} TIMEOUT 180)
  add_test(NAME keyserver_server_${srv}_stop COMMAND ${Python3_EXECUTABLE} ${ks_servers} stop ${srv} ${ks_state})
  set_tests_properties(keyserver_server_${srv}_stop PROPERTIES FIXTURES_CLEANUP ks_${srv} TIMEOUT 60)
endforeach()
set_tests_properties(keyserver_hkp_helper_test PROPERTIES FIXTURES_REQUIRED "ks_scripted")
set_tests_properties(keyserver_hkp_sks_test PROPERTIES FIXTURES_REQUIRED "ks_sks;ks_tinyproxy")
set_tests_properties(keyserver_url_helper_test PROPERTIES FIXTURES_REQUIRED "ks_scripted")
set_tests_properties(keyserver_ldap_helper_test PROPERTIES FIXTURES_REQUIRED "ks_slapd")
set_tests_properties(k27_exchange_keyserver_sks_test PROPERTIES FIXTURES_REQUIRED "ks_sks")
set_tests_properties(k27_exchange_keyserver_ldap_test PROPERTIES FIXTURES_REQUIRED "ks_slapd")
set_tests_properties(k27_exchange_keyserver_hostile_test PROPERTIES FIXTURES_REQUIRED "ks_scripted")
