# The local development portal and game site (tools/devportal), and the development CA and
# loopback server certificate it serves. The certificates are made at build time in the build
# folder by the openssl tool, never committed, and made again whenever one is missing.
#
# For the rest of the build:
#   KESTRUNE_DEV_CA_PEM, KESTRUNE_DEV_SERVER_PEM   paths of the CA and server certificates
#   kestrune_devcerts                              target that makes them (depend on it before
#                                                  reading the files at build time)
#   kestrune_devportal                             the server program
option(KESTRUNE_BUILD_DEVPORTAL "Build the local development portal and game site" OFF)
if(NOT KESTRUNE_BUILD_DEVPORTAL)
  return()
endif()

find_program(KESTRUNE_OPENSSL openssl REQUIRED)
set(KESTRUNE_DEVCERTS_DIR ${CMAKE_BINARY_DIR}/devcerts)
set(KESTRUNE_DEV_CA_PEM ${KESTRUNE_DEVCERTS_DIR}/ca.pem)
set(KESTRUNE_DEV_SERVER_PEM ${KESTRUNE_DEVCERTS_DIR}/server.pem)
set(_devcerts_config ${CMAKE_SOURCE_DIR}/tools/devportal/devcerts.cnf)
# RSA keys, so both certificates carry RSA signatures: Wine's crypt32 (the Windows build's
# Schannel under Wine) refuses an ECDSA signature whose r or s happens to be shorter than 32
# bytes, which about one freshly made P-256 signature in 128 is. An RSA signature is always full
# length. OpenSSL (libcurl) and GnuTLS (WebKitGTK) take either.
set(_devcerts_newkey -newkey rsa:2048 -nodes)

add_custom_command(
  OUTPUT ${KESTRUNE_DEVCERTS_DIR}/ca.pem ${KESTRUNE_DEVCERTS_DIR}/ca.key
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUNE_DEVCERTS_DIR}
  COMMAND ${KESTRUNE_OPENSSL} req -x509 -new ${_devcerts_newkey} -days 3650
          -config ${_devcerts_config} -extensions dev_ca
          -subj "/O=Kestrune/CN=Kestrune development CA"
          -keyout ${KESTRUNE_DEVCERTS_DIR}/ca.key -out ${KESTRUNE_DEVCERTS_DIR}/ca.pem
  DEPENDS ${_devcerts_config}
  COMMENT "Making the development CA"
  VERBATIM)

# A random serial per certificate (-CAcreateserial), so a remade server certificate never
# repeats one that a client may have cached for the same CA.
add_custom_command(
  OUTPUT ${KESTRUNE_DEVCERTS_DIR}/server.pem ${KESTRUNE_DEVCERTS_DIR}/server.key
  COMMAND ${KESTRUNE_OPENSSL} req -new ${_devcerts_newkey} -config ${_devcerts_config}
          -subj "/O=Kestrune/CN=localhost"
          -keyout ${KESTRUNE_DEVCERTS_DIR}/server.key -out ${KESTRUNE_DEVCERTS_DIR}/server.csr
  COMMAND ${KESTRUNE_OPENSSL} x509 -req -in ${KESTRUNE_DEVCERTS_DIR}/server.csr
          -CA ${KESTRUNE_DEVCERTS_DIR}/ca.pem -CAkey ${KESTRUNE_DEVCERTS_DIR}/ca.key
          -CAcreateserial -CAserial ${KESTRUNE_DEVCERTS_DIR}/ca.srl -days 825
          -extfile ${_devcerts_config} -extensions dev_server
          -out ${KESTRUNE_DEVCERTS_DIR}/server.pem
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTRUNE_DEVCERTS_DIR}/server.csr
  DEPENDS ${KESTRUNE_DEVCERTS_DIR}/ca.pem ${KESTRUNE_DEVCERTS_DIR}/ca.key ${_devcerts_config}
  COMMENT "Making the development server certificate for 127.0.0.1 and localhost"
  VERBATIM)

add_custom_target(kestrune_devcerts
  DEPENDS ${KESTRUNE_DEVCERTS_DIR}/ca.pem ${KESTRUNE_DEVCERTS_DIR}/server.pem
          ${KESTRUNE_DEVCERTS_DIR}/server.key)

find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)

file(GLOB KESTRUNE_DEVPORTAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/devportal/*.cpp)
add_executable(kestrune_devportal ${KESTRUNE_DEVPORTAL_SOURCES})
set_target_properties(kestrune_devportal PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                    ${CMAKE_BINARY_DIR}/tools/devportal)
target_link_libraries(kestrune_devportal PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL
                                                 nlohmann_json::nlohmann_json)
target_compile_definitions(kestrune_devportal PRIVATE
  KESTRUNE_DEVCERTS_DIR="${KESTRUNE_DEVCERTS_DIR}")
add_dependencies(kestrune_devportal kestrune_devcerts)
kestrune_warnings(kestrune_devportal)
