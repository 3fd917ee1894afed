# Writes the built-in table of public root certificates as a C++ source.
#   cmake -DKD_CA_SOURCE=<folder of *.crt or a PEM bundle> -DKD_CA_OUTPUT=<file.cpp> -P KDRootCertificates.cmake
# The certificates come from the Debian package ca-certificates; nothing is downloaded.
if(IS_DIRECTORY "${KD_CA_SOURCE}")
  file(GLOB _files "${KD_CA_SOURCE}/*.crt")
  list(SORT _files)
else()
  set(_files "${KD_CA_SOURCE}")
endif()

set(_pem_re "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")
set(_body "")
set(_count 0)
foreach(_f IN LISTS _files)
  file(READ "${_f}" _text)
  string(REGEX MATCHALL "${_pem_re}" _blocks "${_text}")
  foreach(_b IN LISTS _blocks)
    string(APPEND _body "    R\"KDPEM(${_b}\n)KDPEM\",\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${KD_CA_SOURCE}")
endif()

set(_out "// Generated at build time from ${KD_CA_SOURCE}; do not edit.\n")
string(APPEND _out "#include \"network/KDRootCertificates.h\"\n\n")
string(APPEND _out "const char* const rootCertificates[] = {\n${_body}    nullptr,\n};\n\n")
string(APPEND _out "const int rootCertificateCount = ${_count};\n")
# Only a changed table touches the file, so unchanged builds recompile nothing.
file(WRITE "${KD_CA_OUTPUT}.tmp" "${_out}")
file(COPY_FILE "${KD_CA_OUTPUT}.tmp" "${KD_CA_OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${KD_CA_OUTPUT}.tmp")
