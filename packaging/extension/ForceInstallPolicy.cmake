# Force-installing the extension for every user by browser policy: off unless
# a URL is given. ORDELIN_POLICY_UPDATE_URL (the update manifest of the CRX the
# organisation hosts, signed with the key whose ID is ORDELIN_EXTENSION_ID)
# adds the policy for Chromium, Google Chrome and Microsoft Edge;
# ORDELIN_POLICY_FIREFOX_URL (the organisation's signed XPI) the one for
# Firefox. Both are configuration files of the package.
set(ORDELIN_POLICY_UPDATE_URL "" CACHE STRING
    "Update manifest URL: the package force-installs the extension in Chromium, Chrome and Edge")
set(ORDELIN_POLICY_FIREFOX_URL "" CACHE STRING
    "Signed XPI URL: the package force-installs the extension in Firefox")
# A self-hosted CRX's ID is its key's: the manifests and the policy must name it.
if(ORDELIN_CRX_KEY AND ORDELIN_POLICY_UPDATE_URL)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/pack.py --id-of ${ORDELIN_CRX_KEY}
                  OUTPUT_VARIABLE crx_id OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE crx_id_result)
  if(NOT crx_id_result EQUAL 0)
    message(FATAL_ERROR "cannot read the CRX key ${ORDELIN_CRX_KEY}")
  endif()
  if(NOT crx_id STREQUAL ORDELIN_EXTENSION_ID)
    message(FATAL_ERROR "The CRX signed with ${ORDELIN_CRX_KEY} gets the ID ${crx_id}, but the host "
                        "manifests and the force-install policy would name ${ORDELIN_EXTENSION_ID}: "
                        "configure with -DORDELIN_EXTENSION_ID=${crx_id}.")
  endif()
endif()
set(policy_dir ${pkg_dir}/policy)
set(policy_args --out ${policy_dir})
if(ORDELIN_POLICY_UPDATE_URL)
  list(APPEND policy_args --extension-id ${ORDELIN_EXTENSION_ID} --update-url ${ORDELIN_POLICY_UPDATE_URL})
endif()
if(ORDELIN_POLICY_FIREFOX_URL)
  list(APPEND policy_args --firefox-id ${ORDELIN_FIREFOX_ID} --xpi-url ${ORDELIN_POLICY_FIREFOX_URL})
endif()
file(REMOVE_RECURSE ${policy_dir})
if(ORDELIN_POLICY_UPDATE_URL OR ORDELIN_POLICY_FIREFOX_URL)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/policy.py ${policy_args}
                  RESULT_VARIABLE policy_result)
  if(NOT policy_result EQUAL 0)
    message(FATAL_ERROR "cannot write the extension's force-install policy")
  endif()
endif()
if(ORDELIN_POLICY_UPDATE_URL)
  foreach(dir /etc/chromium/policies/managed /etc/opt/chrome/policies/managed
              /etc/opt/edge/policies/managed)
    install(FILES ${policy_dir}/chromium.json DESTINATION ${dir} RENAME ordelin-extension.json
            COMPONENT ordelin ${system_only})
    list(APPEND system_conffiles ${dir}/ordelin-extension.json)
  endforeach()
endif()
if(ORDELIN_POLICY_FIREFOX_URL)
  install(FILES ${policy_dir}/policies.json DESTINATION /etc/firefox/policies
          COMPONENT ordelin ${system_only})
  list(APPEND system_conffiles /etc/firefox/policies/policies.json)
endif()
