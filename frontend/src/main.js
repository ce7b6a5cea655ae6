// The shared styles come first in the built stylesheet, so that a component's own rule wins over a
// shared one of the same weight.
import './style.css';
import { boot } from './boot.js';

boot();
