# The tests that run several threads or processes at once carry the ctest label "threaded";
# scripts/test.sh --tsan builds with ThreadSanitizer and runs those.

# velmorin_threaded_tests(<test program> <regex>): labels those of the program's discovered tests
# whose names match, in whichever folder the program is registered. ctest applies the label when it
# reads that folder's test list, after the program's own list.
function(velmorin_threaded_tests target regex)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} BINARY_DIR)
  # One script per call: a program named in several calls keeps every one of its regexes.
  string(MD5 key "${regex}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/threaded_${target}_${key}.cmake)
  file(WRITE ${script}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  if(t MATCHES [=[${regex}]=])\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS threaded)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Token module: the module's window thread, its session table and cross-process login lock, the
# exchange shared by threads and processes, and the device-arrival thread. The real host
# (pkcs11-tool) is not built with the sanitizer and stays out.
velmorin_threaded_tests(tovelin11_tests "^P11(Frame|Options|Sessions|Slots|Objects|OtherUser)\\.")
velmorin_threaded_tests(tovelin_service_tests
  "^(ServiceTest\\.(ProcessesShareOneTokenAndSurviveAPeerKilledMidExchange|ThreadsOfOneProcessDoNotMixMessagesAcrossSlots|SlotEventsReachOneWaiterEach|TheDeviceLocksOfAKilledHolderAreFreed|AForkedChildExchangesOnItsOwnConnection)|Window\\..*|LoginLock\\..*|Proofs\\..*|TokenLocks\\..*)$")
# Core library: the slot watcher thread.
velmorin_threaded_tests(kmtvxe_tests "^KmtvxeWatcher\\.")
# Web server: managers on several threads and the relay's connection threads.
velmorin_threaded_tests(webserver_tests
  "^(Poll\\.(SeveralManagersOnSeveralThreadsWithTls|AGroupOfManagersTakesWorkOnAnyOfThemAtOnce|AcceptCheckClosesRefusedConnectionsBeforeReadingThem)|Relay\\..*|RelayServer\\..*)$")
# The suite's own tests of its concurrency part.
velmorin_threaded_tests(p11suite_selftest_threads ".")
# Watchdog and slot watcher: the service host's dispatcher, watchdog threads, connection threads and
# answers posted to them from the core library's watcher thread.
velmorin_threaded_tests(platform_tests "^(ServiceHost|PeerUser)\\.")
velmorin_threaded_tests(webapi_services_tests
  "^(SlotWatcher\\.(LongPollIsAnsweredWhenItsTokenLeavesAndOthersAreServedMeanwhile|AWaiterThatLeftCausesNoSend|HttpsConnectionsAreRelayedToTheirThreads|ConnectionThreadsAreCapped|SigtermAndSigintStopItLeavingNoNamedObject)|Watchdog\\.(StartsRestartsAKilledProgramAndStopsBoth|AProgramThatEndsAtOnceSaysWhyAndIsStartedLessOften|AProgramTakenAwayStopsTheServiceAndTheOtherProgramWithIt)|Callers\\..*)$")
# HID token: the smart-key API's device-event wait and its cancel, the module's device-event thread,
# its slot-event waits and a C_Finalize from another thread; processes of one user and of two users
# logged in to one token, killed at each step and at random.
velmorin_threaded_tests(hid_skapi_tests "^SkapiDevices\\.WaitReportsArrivalRemovalAndCancel$")
velmorin_threaded_tests(hid_module_tests "^(ModuleSlots|TwoProcessLogins|TwoUsersLogins)\\.")
# Reader drivers: the card-event worker, requests completed and cancelled from other threads.
velmorin_threaded_tests(drivers_tests "^(ReaderDevice|VirtualCard)\\.")
velmorin_threaded_tests(platform_tests "^Kernel(Irp|Objects)\\.")
# Junction: host threads blocked in slot-event waits while events arrive and C_Finalize ends them; threads
# logging records of any size, and short-lived threads with files of their own.
velmorin_threaded_tests(junction_tests "^Junction(Events|LogThreads)\\.")
# Reader service: the device-arrival, card and certificate threads of one service; the program beside a
# second start of it, and beside another user's map.
velmorin_threaded_tests(reader_service_tests
  "^(ReaderServiceTest\\..*|ProgramTest\\.(AsRootAPlantedSlotMap.*|AsAnOrdinaryUser.*|ASecondStart.*|AFullDevShm.*))$")
# Named objects: processes and threads opening and closing one name at once.
velmorin_threaded_tests(platform_tests "^ObjectLifeThreaded\\.")
# Children forked while other threads convert times and write event records.
velmorin_threaded_tests(platform_tests "^ForkGuard\\.")
# Named objects between local users: the processes of two users at once on one name.
velmorin_threaded_tests(platform_user_tests "^BetweenUsers\\.")
# Named objects under pressure: another user's processes fill or plant a /dev/shm of the test's own, and
# a stopped process holds a gate, while the user's processes make their objects.
velmorin_threaded_tests(platform_user_tests "^UnderPressure\\.")
velmorin_threaded_tests(tovelin11_tests "^P11Pressure\\.")
# Simulator programs: the command loop beside the token threads, and several programs at one control FIFO.
velmorin_threaded_tests(tovelin_sim_tests
  "^TovelinSimProgram\\.(TakesCommandsThroughItsControlFifoOnceStandardInputEnded|RefusesATokenIdThatAnotherRunningSimulatorServes)$")
velmorin_threaded_tests(hid_token_sim_tests "^HidTokenSim\\.(ListsItsTokensThroughTheControlFifo|TakesOnlyAControlFifoOfItsOwn)$")
# A device's accept thread answering the probe of a second device under its id.
velmorin_threaded_tests(velmorin_simdev_tests "^SimDevice\\.AnIdServedAlreadyIsRefusedAndAStaleSocketReplaced$")
