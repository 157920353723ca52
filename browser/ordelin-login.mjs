// The login service's protocol as an ES module: the same source as ordelin-login.js.
import './ordelin-login.js';

export const { OrdelinLogin } = globalThis;
export default OrdelinLogin;
