# One warning set for every target of the tree.
add_compile_options(
  -Wall -Wextra
  -Werror=conditionally-supported
  -Werror=format-security
  -Wformat=2
)
if(KD_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own string concatenation
  # (a false positive fixed in g++ 13); keep it a warning there.
  add_compile_options(-Wno-error=restrict)
endif()
