// The animation library's features (animations, gestures, layout), a chunk of their own:
// the first load carries only the light `m` components, which show everything at rest until
// these have come.
export { domMax as default } from 'framer-motion';
