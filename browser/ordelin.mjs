// The page library as an ES module: the same source as ordelin.js, whose objects it re-exports.
import './ordelin.js';

export const { Ordelin, OrdelinError } = globalThis;
export default Ordelin;
