/*
 * The module's five fixed identities, chosen once and never to be changed:
 * installed pages and registries name the control by them.
 *
 * This header is read by widl (ordelin.idl puts the bare values into its
 * uuid() attributes) and by C/C++ (ORDELIN_GUID_TEXT turns a value into
 * "XXXXXXXX-XXXX-..." text), so each value is written exactly once.
 */
#ifndef ORDELIN_RES_ORDELIN_IDS_H
#define ORDELIN_RES_ORDELIN_IDS_H

/* The values are bare GUIDs, not expressions: kept as written. */
/* clang-format off */
/* Type library OrdelinLib 1.0. */
#define ORDELIN_LIBID            EDB21C2E-6CFD-4981-898F-697BC53AC0E4
/* Dispatch interface _DOrdelin (the fifteen methods). */
#define ORDELIN_DIID_DISPATCH    456B05BB-F59F-4E0A-A72D-AC83F5577C89
/* Event interface _DOrdelinEvents (no members). */
#define ORDELIN_DIID_EVENTS      FCED815C-B2B9-41A1-8817-B8859A9C0154
/* The control's class. */
#define ORDELIN_CLSID_CONTROL    141C8750-6C8C-4061-9F3D-93AF527AA7D5
/* The property page's class. */
#define ORDELIN_CLSID_PROPPAGE   C8A9F383-7505-4FE4-BF05-62168BEFBF81
/* clang-format on */

#ifndef __WIDL__
#define ORDELIN_GUID_TEXT_(x) #x
#define ORDELIN_GUID_TEXT(x) ORDELIN_GUID_TEXT_(x)
#endif

#endif /* ORDELIN_RES_ORDELIN_IDS_H */
