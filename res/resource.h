/* Resource ids of the module; read by ordelin.rc and by the C++ code that
 * hands them to the platform (registration, dialogs, string loads). */
#ifndef ORDELIN_RES_RESOURCE_H
#define ORDELIN_RES_RESOURCE_H

/* clang-format off */
#define IDS_CONTROL_TYPE_NAME 1   /* the control's user type name */
#define IDS_PAGE_TYPE_NAME    2   /* the property page's user type name */
#define IDS_PAGE_CAPTION      200 /* the property page's tab caption */

#define IDB_TOOLBOX 1 /* toolbox image, 16 x 15, 16 colours */
#define IDI_CONTROL 1 /* the control's icon, 32 x 32 and 16 x 16 */

#define IDD_ABOUT 1   /* about box */
#define IDD_PAGE  200 /* property page */

#define IDC_ABOUT_TEXT 1001 /* the version line of the about box */
#define IDC_PAGE_TEXT  1002 /* the property page's only text */

#define IDR_TYPELIB 1 /* TYPELIB resource */
/* clang-format on */

#endif /* ORDELIN_RES_RESOURCE_H */
