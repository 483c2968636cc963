# The pitch-correction family: the pitch correction, harmonizer and spectral pitch effects (the
# scales, melodies and shifters they are built on are in pitch/); included from effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/signalsmith_pitch/signalsmith_pitch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autotune/autotune.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harmonizer/harmonizer.cpp
)
# Pitch correction's frame loops (window, overlap-add, phase differences) vectorise under the
# compiler's dynamic cost model, which GCC's -O2 leaves out (a GCC option; clang, which builds the
# fuzz tree, has no such switch); vector code keeps every result.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/autotune/autotune.cpp
  TARGET_DIRECTORY kivo_dsp PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>;-fno-trapping-math")

set(_kivo_pitch_correction_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_pitch_correction_tests}/scales_test.cpp
  ${_kivo_pitch_correction_tests}/melody_note_test.cpp
  ${_kivo_pitch_correction_tests}/harmony_shifter_test.cpp
  ${_kivo_pitch_correction_tests}/splice_similarity_test.cpp
  ${_kivo_pitch_correction_tests}/stft_frame_test.cpp
  ${_kivo_pitch_correction_tests}/stft_shifter_test.cpp
  ${_kivo_pitch_correction_tests}/signalsmith_pitch_test.cpp
  ${_kivo_pitch_correction_tests}/autotune_test.cpp
  ${_kivo_pitch_correction_tests}/harmonizer_test.cpp
)
unset(_kivo_pitch_correction_tests)
