// ESLint's recommended rules over the pages (browser code) and the test and
// build scripts (node). Run from the checkout's root by scripts/check-js.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    ignores: ['**/node_modules/**', 'build/**', 'tmp/**'],
  },
  js.configs.recommended,
  {
    // The capture page: ES modules loaded by the phone.
    files: ['src/static/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // The viewer's script is a classic script.
    files: ['src/viewer/**/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  {
    // Tests and tools run under node; browser tests also hand functions to
    // the page (page.evaluate), which run there with the page's globals.
    files: ['tests/**/*.mjs', 'scripts/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    rules: {
      // Tearing down (a process already gone, a namespace already removed)
      // is best effort: an empty catch there is deliberate.
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
];
