# The extension's release forms, made with the programs: the upload forms for
# the Chromium-family stores (.zip) and Firefox's add-on site (.xpi), and with
# ORDELIN_CRX_KEY a CRX3 signed with that key, for an organisation that hosts
# the extension itself (its ID is the key's; with ORDELIN_CRX_CODEBASE, the
# URL it will be served from, also its update manifest). Build outputs, not
# installed: they go to the stores and the organisation's web server.
set(ORDELIN_CRX_KEY "$ENV{ORDELIN_CRX_KEY}" CACHE FILEPATH
    "PEM private key that signs the extension's CRX (empty: no CRX)")
set(ORDELIN_CRX_CODEBASE "" CACHE STRING
    "URL the signed CRX is served from (writes its update manifest beside it)")

set(extension_out ${PROJECT_BINARY_DIR}/extension)
set(extension_base ${extension_out}/ordelin-extension-${PROJECT_VERSION})
set(extension_outputs ${extension_base}-chromium.zip ${extension_base}.xpi)
set(pack_args --source ${PROJECT_SOURCE_DIR}/browser/extension --out ${extension_out})
if(ORDELIN_CRX_KEY)
  list(APPEND extension_outputs ${extension_base}.crx)
  list(APPEND pack_args --crx-key ${ORDELIN_CRX_KEY})
  if(ORDELIN_CRX_CODEBASE)
    list(APPEND extension_outputs ${extension_base}.xml)
    list(APPEND pack_args --codebase ${ORDELIN_CRX_CODEBASE})
  endif()
endif()
file(GLOB extension_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/browser/extension/*)
add_custom_command(OUTPUT ${extension_outputs}
                   COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/pack.py ${pack_args}
                   DEPENDS ${extension_sources} ${CMAKE_CURRENT_LIST_DIR}/pack.py ${ORDELIN_CRX_KEY}
                   COMMENT "Packing the extension"
                   VERBATIM)
add_custom_target(ordelin_extension_packages ALL DEPENDS ${extension_outputs})
