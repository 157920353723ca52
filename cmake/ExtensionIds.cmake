# The browser extension IDs that the bridge's host manifests allow: by default
# the project's own extension (its Chromium ID fixed by the key in its
# manifest, its Firefox ID in browser_specific_settings). An integrator who
# publishes a copy of their own gives that copy's IDs here; `ordelin-bridge
# install --extension-id ... --firefox-id ...` does the same for one machine.
file(STRINGS ${PROJECT_SOURCE_DIR}/browser/extension/EXTENSION_ID ordelin_default_extension_id
     LIMIT_COUNT 1)
file(READ ${PROJECT_SOURCE_DIR}/browser/extension/manifest.json ordelin_extension_manifest)
string(JSON ordelin_default_firefox_id GET "${ordelin_extension_manifest}"
       browser_specific_settings gecko id)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/browser/extension/EXTENSION_ID
             ${PROJECT_SOURCE_DIR}/browser/extension/manifest.json)

set(ORDELIN_EXTENSION_ID "${ordelin_default_extension_id}" CACHE STRING
    "Chromium-family extension ID the host manifests allow (32 letters a to p)")
set(ORDELIN_FIREFOX_ID "${ordelin_default_firefox_id}" CACHE STRING
    "Firefox extension ID the host manifests allow")
if(NOT ORDELIN_EXTENSION_ID MATCHES "^[a-p]+$")
  message(FATAL_ERROR "ORDELIN_EXTENSION_ID '${ORDELIN_EXTENSION_ID}' is not a Chromium extension ID "
                      "(32 letters a to p)")
endif()
string(LENGTH "${ORDELIN_EXTENSION_ID}" ordelin_id_length)
if(NOT ordelin_id_length EQUAL 32)
  message(FATAL_ERROR "ORDELIN_EXTENSION_ID '${ORDELIN_EXTENSION_ID}' is not a Chromium extension ID "
                      "(32 letters a to p)")
endif()
if(NOT ORDELIN_FIREFOX_ID MATCHES "^[A-Za-z0-9._@{}-]+$")
  message(FATAL_ERROR "ORDELIN_FIREFOX_ID '${ORDELIN_FIREFOX_ID}' is not a Firefox extension ID")
endif()
