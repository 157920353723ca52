/* Resource ids of the bridge's own dialogs; read by person_prompt.rc and by
 * bridge/person_prompt_win32.cpp. */
#ifndef ORDELIN_BRIDGE_PERSON_PROMPT_IDS_H
#define ORDELIN_BRIDGE_PERSON_PROMPT_IDS_H

/* clang-format off */
#define IDD_PROMPT_PIN     101 /* one PIN */
#define IDD_PROMPT_NEWPIN  102 /* the current PIN and a new one, typed twice */
#define IDD_PROMPT_CONFIRM 103 /* yes or no */

#define IDC_PROMPT_ORIGIN      1001 /* the calling site's origin, in bold */
#define IDC_PROMPT_DESCRIPTION 1002 /* what is about to happen */
#define IDC_PROMPT_NOTE        1003 /* why the PIN is asked again; hidden when empty */
#define IDC_PROMPT_PROBLEM     1004 /* what was wrong with the last try (new PINs differ) */
#define IDC_PROMPT_PIN         1010 /* the PIN, or the current PIN */
#define IDC_PROMPT_NEW_PIN     1011 /* the new PIN */
#define IDC_PROMPT_REPEAT_PIN  1012 /* the new PIN again */
/* clang-format on */

#endif /* ORDELIN_BRIDGE_PERSON_PROMPT_IDS_H */
