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
