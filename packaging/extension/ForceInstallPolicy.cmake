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
