# The pitch shifters (WSOLA, formant-preserving, PSOLA, phase vocoder, granular, double pitch; the
# phase vocoder two of them share is in pitch/); included from effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pitch_shift_wsola/pitch_shift_wsola.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formant_pitch/formant_pitch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_shift_psola/pitch_shift_psola.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_shift/pitch_shift.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_shift_g/pitch_shift_g.cpp
  ${CMAKE_CURRENT_LIST_DIR}/double_pitch/double_pitch.cpp
)
# The WSOLA search's scores vectorise only where a root need not set errno and a comparison may not
# trap; no result changes.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pitch_shift_wsola/pitch_shift_wsola.cpp
  TARGET_DIRECTORY kivo_dsp PROPERTIES COMPILE_OPTIONS "-fno-trapping-math;-fno-math-errno")

# The formant shift's frame loops (the embedded correction of the formant-preserving pitch)
# vectorise under the compiler's dynamic cost model; vector code keeps every result.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/formant_shift/formant_shift.cpp
  TARGET_DIRECTORY kivo_dsp PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>;-fno-trapping-math")

set(_kivo_pitch_shifters_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_pitch_shifters_tests}/phase_vocoder_test.cpp
  ${_kivo_pitch_shifters_tests}/pitch_shift_wsola_test.cpp
  ${_kivo_pitch_shifters_tests}/formant_pitch_test.cpp
  ${_kivo_pitch_shifters_tests}/pitch_shift_psola_test.cpp
  ${_kivo_pitch_shifters_tests}/pitch_shift_test.cpp
  ${_kivo_pitch_shifters_tests}/pitch_shift_g_test.cpp
  ${_kivo_pitch_shifters_tests}/double_pitch_test.cpp
)
unset(_kivo_pitch_shifters_tests)
